/*
 * Renders a log entry as path=value text or as a JSON object.
 */
#include "logs/logg.h"

#include "jsonutil/flatten_json.h"

namespace qm::logs {

std::string Logg::String() const {
  auto flat = jsonutil::FlattenJSON(Msg);
  // A Msg that cannot be flattened comes back unchanged.
  if (!flat) return Msg;
  std::string out;
  for (const auto& [path, value] : *flat) {
    if (value.empty()) continue;
    // Testing out, not the position, avoids a leading space when the first value is empty.
    if (!out.empty()) out += ' ';
    out += path;
    out += '=';
    out += value;
  }
  return out;
}

void to_json(nlohmann::json& j, const Logg& l) {
  j = nlohmann::json::object();
  if (l.ID != 0) j["id"] = l.ID;
  j["source"] = l.Source;
  j["timestamp"] = l.Timestamp;
  if (!l.Msg.empty()) j["msg"] = l.Msg;
}

}  // namespace qm::logs
