#pragma once
// One log line (`Logg`) and the batch, an ordered list of them: what the ingest endpoints
// build, the disk queues carry and the queue workers write into a source's log store.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::logs {

struct Logg {
  int64_t ID = 0;         // row id in the store; 0 before the line is stored
  std::string Source;     // token of the log source the line came in for
  int64_t Timestamp = 0;  // Unix seconds at which the server accepted the line
  std::string Msg;        // the line as received

  // The one-line text form: Msg unchanged when it is not valid JSON; otherwise the flattened
  // pairs "path=value" with empty values dropped, joined by single spaces, in no fixed order.
  std::string String() const;

  bool operator==(const Logg&) const = default;
};

using Batch = std::vector<Logg>;

// JSON form: "id" (left out when 0), "source", "timestamp", "msg" (left out when empty).
void to_json(nlohmann::json& j, const Logg& l);

}  // namespace qm::logs
