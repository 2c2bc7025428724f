#include "search/results_view.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "search/highlight.h"

namespace qm::search {
namespace {

std::string TookText(std::chrono::nanoseconds took) {
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (ms < 1) return fmt::format("{:.2f} ms", ms);
  if (ms < 1000) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.2f} s", ms / 1000);
}

// {"data": "<row map as JSON text>", "sorted_keys": "<column list as JSON text>"}: htmx
// sends both as request values, so the expansion receives the row map as a JSON object.
std::string ExpandValues(const ResultMap& r, size_t i) {
  nlohmann::json row = nlohmann::json::object();
  for (auto& [k, v] : r.RowMapAt(i)) row[k] = v;
  nlohmann::json vals = {
      {"data", row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
      {"sorted_keys", nlohmann::json(r.columns).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace)}};
  return vals.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void FillResults(ctemplate::TemplateDictionary& dict, const ResultMap& r, bool expandable,
                 std::chrono::nanoseconds took) {
  if (!r.error.empty()) dict.AddSectionDictionary("HAS_ERROR")->SetValue("ERROR", r.error);
  if (r.rows.empty()) {
    dict.ShowSection("NO_RESULTS");
    return;
  }
  auto* table = dict.AddSectionDictionary("HAS_ROWS");
  table->SetIntValue("COUNT", static_cast<long>(r.rows.size()));
  table->SetValue("TOOK", TookText(took));
  for (const auto& c : r.columns) table->AddSectionDictionary("HEADER")->SetValue("NAME", c);
  const auto effective = r.EffectiveColumns();
  Markers markers{r.mark_open, r.mark_close};
  const bool highlighted = !r.mark_open.empty();
  for (size_t i = 0; i < r.rows.size(); ++i) {
    auto* row = table->AddSectionDictionary("ROW");
    if (expandable) row->AddSectionDictionary("EXPAND")->SetValue("VALS", ExpandValues(r, i));
    const auto& values = r.rows[i];
    for (size_t c = 0; c < r.columns.size(); ++c) {
      const std::string& name = r.columns[c];
      const std::string& value = values[effective[c]];
      auto* cell = row->AddSectionDictionary("CELL");
      if (name == "id") {
        cell->AddSectionDictionary("ID_CELL")->SetValue("VALUE", value);
      } else if (name == "timestamp") {
        cell->AddSectionDictionary("TS_CELL")->SetValue("VALUE", value);
      } else if (highlighted && name == "msg") {
        cell->AddSectionDictionary("HTML_CELL")->SetValue("HTML", HighlightHTML(value, markers));
      } else {
        cell->AddSectionDictionary("TEXT_CELL")->SetValue("VALUE", value);
      }
    }
  }
}

}  // namespace qm::search
