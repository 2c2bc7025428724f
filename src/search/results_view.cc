/*
 * Fills the template dictionary for a result table: an error section if there is one, then either
 * the empty notice or the headers, counts, timing and prebuilt rows.
 */
#include "search/results_view.h"

#include <fmt/format.h>

#include "search/result_rows.h"
#include "tmplfuncs/number_format.h"

namespace qm::search {
namespace {

std::string TookText(std::chrono::nanoseconds took) {
  double ms = std::chrono::duration<double, std::milli>(took).count();
  // The unit follows the size: 0.25 ms gives "0.25 ms", 42 ms gives "42 ms" and 1234 ms gives
  // "1.23 s".
  if (ms < 1) return fmt::format("{:.2f} ms", ms);
  if (ms < 1000) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.2f} s", ms / 1000);
}

}  // namespace

void FillResults(ctemplate::TemplateDictionary& dict, const ResultMap& r, bool expandable,
                 std::chrono::nanoseconds took) {
  if (!r.error.empty()) dict.AddSectionDictionary("HAS_ERROR")->SetValue("ERROR", r.error);
  // A failed statement without rows shows both its error and the empty notice.
  if (r.rows.empty()) {
    dict.ShowSection("NO_RESULTS");
    return;
  }
  auto* table = dict.AddSectionDictionary("HAS_ROWS");
  table->SetIntValue("COUNT", static_cast<long>(r.rows.size()));
  table->SetValue("TOOK", TookText(took));
  if (r.truncated) {
    table->AddSectionDictionary("TRUNCATED")
        ->SetValue("SHOWN", tmplfuncs::Comma(static_cast<int64_t>(r.rows.size())));
  }
  for (const auto& c : r.columns) table->AddSectionDictionary("HEADER")->SetValue("NAME", c);
  std::string rows;
  rows.reserve(r.rows.size() * 512);
  AppendResultRows(rows, r, expandable);
  table->SetValue("ROWS", rows);
}

}  // namespace qm::search
