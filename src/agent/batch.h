#pragma once
// One batch of JSON documents on its way to a source: at most kMaxBytes of NDJSON, sent once
// full or kMaxAge after its first document. Not thread-safe.
#include <chrono>
#include <string>
#include <string_view>

namespace qm::agent {

struct Batch {
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxBytes = size_t{1} << 20;
  static constexpr Clock::duration kMaxAge = std::chrono::seconds(1);

  std::string ndjson;
  size_t documents = 0;
  Clock::time_point first{};
  bool full = false;  // a document did not fit

  // Adds the document unless the batch would pass kMaxBytes (a batch always takes its first).
  bool TryAdd(std::string_view doc) {
    if (documents > 0 && ndjson.size() + doc.size() + 1 > kMaxBytes) {
      full = true;
      return false;
    }
    if (documents == 0) first = Clock::now();
    ndjson.append(doc);
    ndjson += '\n';
    ++documents;
    return true;
  }
  bool Due(Clock::time_point now) const { return documents > 0 && (full || now - first >= kMaxAge); }
  void Clear() {
    ndjson.clear();
    documents = 0;
    full = false;
  }
};

}  // namespace qm::agent
